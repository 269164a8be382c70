# The release's date and version as the tree's own Debian changelog gives
# them, the way Debian's tools derive SOURCE_DATE_EPOCH from
# debian/changelog: a clone, a source export and a release tarball of one
# release then all build the same bytes, with or without git.

# Days from 1970-01-01 to the civil date YEAR-MONTH-DAY (Gregorian, proleptic).
function(days_from_civil year month day out)
  if(month LESS_EQUAL 2)
    math(EXPR y "${year} - 1")
    math(EXPR shifted_month "${month} + 9")
  else()
    set(y ${year})
    math(EXPR shifted_month "${month} - 3")
  endif()
  math(EXPR era "${y} / 400")
  math(EXPR year_of_era "${y} - ${era} * 400")
  math(EXPR day_of_year "(153 * ${shifted_month} + 2) / 5 + ${day} - 1")
  math(EXPR day_of_era
       "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
  math(EXPR days "${era} * 146097 + ${day_of_era} - 719468")
  set(${out} ${days} PARENT_SCOPE)
endfunction()

# Sets `version_out` to the top entry's version and `epoch_out` to its date
# as seconds since the epoch. Stops the build on a changelog it cannot read.
function(read_changelog_top changelog version_out epoch_out)
  file(STRINGS "${changelog}" lines)
  list(GET lines 0 top)
  if(NOT top MATCHES "^[a-z0-9.+-]+ \\(([^)]+)\\) ")
    message(FATAL_ERROR "${changelog}: the first line is not a Debian changelog entry")
  endif()
  set(version ${CMAKE_MATCH_1})
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  foreach(line IN LISTS lines)
    # Two-digit fields are read as 1HH - 100, so that a leading zero is no
    # octal marker.
    if(line MATCHES "^ -- .*  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ([0-9][0-9]):([0-9][0-9]):([0-9][0-9]) ([+-])([0-9][0-9])([0-9][0-9])$")
      list(FIND months ${CMAKE_MATCH_2} month_index)
      math(EXPR month "${month_index} + 1")
      days_from_civil(${CMAKE_MATCH_3} ${month} ${CMAKE_MATCH_1} days)
      math(EXPR epoch "${days} * 86400 + (1${CMAKE_MATCH_4} - 100) * 3600 + (1${CMAKE_MATCH_5} - 100) * 60 + 1${CMAKE_MATCH_6} - 100")
      math(EXPR offset "(1${CMAKE_MATCH_8} - 100) * 3600 + (1${CMAKE_MATCH_9} - 100) * 60")
      if(CMAKE_MATCH_7 STREQUAL "+")
        math(EXPR epoch "${epoch} - ${offset}")
      else()
        math(EXPR epoch "${epoch} + ${offset}")
      endif()
      if(month_index LESS 0)
        message(FATAL_ERROR "${changelog}: no such month in '${line}'")
      endif()
      set(${version_out} ${version} PARENT_SCOPE)
      set(${epoch_out} ${epoch} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "${changelog}: the top entry has no ' -- NAME <EMAIL>  DATE' line")
endfunction()
